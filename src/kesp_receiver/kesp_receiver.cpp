/*
 * Forwards the public receiver to a KespReceiverImpl that each constructor creates and this object
 * owns. Callbacks that want only text are wrapped by ContentOnly, so the implementation deals in
 * records alone. Construction does not check the id or address; a bad one makes StartReceiver
 * return false.
 */
#include "kesp_receiver/kesp_receiver.h"

#include "kesp_receiver/kesp_receiver_impl.h"

namespace qelto {
namespace kesp {
namespace kesp_receiver {

KespReceiver::KespReceiver(const std::function<void(std::string)>& callback, const std::string& id,
                           const std::string& module_name, const std::string& host_ip)
    : impl_(std::make_unique<KespReceiverImpl>(KespReceiverImpl::ContentOnly(callback), id,
                                               module_name, host_ip)) {}

// GetHostIps is named here only because the options come after it in the parameter list.
KespReceiver::KespReceiver(const std::function<void(std::string)>& callback, const std::string& id,
                           const std::string& module_name, const std::string& host_ip,
                           const KespReceiverOptions& options)
    : impl_(std::make_unique<KespReceiverImpl>(KespReceiverImpl::ContentOnly(callback), id,
                                               module_name, host_ip, GetHostIps, options)) {}

// The callback goes in unwrapped: the content it receives is a view, valid only during the call.
KespReceiver::KespReceiver(const RecordCallback& callback, const std::string& id,
                           const std::string& module_name, const std::string& host_ip,
                           const KespReceiverOptions& options)
    : impl_(std::make_unique<KespReceiverImpl>(callback, id, module_name, host_ip, GetHostIps,
                                               options)) {}

// Defined here, where KespReceiverImpl is complete, so that the public header
// needs nothing of the implementation.
KespReceiver::~KespReceiver() = default;

bool KespReceiver::StartReceiver() { return impl_->Start(); }

// Once this returns no callback runs, so what the callback uses may then be released.
void KespReceiver::StopReceiver() { impl_->Stop(); }

KespReceiverStatistics KespReceiver::GetStatistics() const { return impl_->GetStatistics(); }

}  // namespace kesp_receiver
}  // namespace kesp
}  // namespace qelto

// Root of the endpoint classes.  It carries nothing; it only lets the
// endpoint kinds share one ancestor.
#ifndef KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_CONNECTION_H_
#define KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_CONNECTION_H_

namespace qelto {
namespace kesp {

class Connection {};

}  // namespace kesp
}  // namespace qelto

#endif  // KESP_RECEIVER_SINK_RAW_SOCKET_CONNECTION_CONNECTION_H_

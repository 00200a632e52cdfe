/*
 * Converts a heartbeat between its members and tagged, length-prefixed fields. Encode appends the
 * fields through a FieldWriter in one fixed order; Decode lets a FieldReader walk the payload and
 * chooses the member by tag, so order does not matter. Values are read straight into the members,
 * so a field absent from the payload leaves its member as it was.
 */
#include "sink/messages/heartbeat_message.h"

namespace qelto {
namespace kesp {

namespace wire = net_sink_message_format;

std::string HeartbeatMessage::Encode() const {
  std::string out;
  out.reserve(wire::kHeartbeatSize);
  FieldWriter writer(&out);
  writer.PutUint8(wire::kMsgTypeTag, msg_type_);
  writer.PutUint16(wire::kPortTag, port_);
  writer.PutBytes(wire::kIpTag, ip_, sizeof(ip_));
  writer.PutBytes(wire::kUuidTag, uuid_, sizeof(uuid_));
  writer.PutBytes(wire::kIdTag, id_, sizeof(id_));
  writer.PutUint8(wire::kIsStoppingTag, is_stopping_ ? 1 : 0);
  writer.PutUint64(wire::kModuleKeyTag, module_key_);
  return out;
}

bool HeartbeatMessage::Decode(const std::string& payload) {
  FieldReader reader(payload);
  while (reader.HasField()) {
    bool ok = true;
    switch (reader.Tag()) {
      case wire::kMsgTypeTag: {
        uint8_t type = 0;
        // Checked before it is stored, so a refused type leaves msg_type_ unchanged.
        ok = reader.ReadUint8(&type) && type == wire::kHeartbeatType;
        if (ok) msg_type_ = type;
        break;
      }
      case wire::kPortTag:
        ok = reader.ReadUint16(&port_);
        break;
      case wire::kIpTag:
        ok = reader.ReadBytes(ip_, sizeof(ip_));
        break;
      case wire::kUuidTag:
        ok = reader.ReadBytes(uuid_, sizeof(uuid_));
        break;
      case wire::kIdTag:
        ok = reader.ReadBytes(id_, sizeof(id_));
        break;
      case wire::kIsStoppingTag: {
        uint8_t stopping = 0;
        ok = reader.ReadUint8(&stopping);
        if (ok) is_stopping_ = stopping != 0;
        break;
      }
      case wire::kModuleKeyTag:
        ok = reader.ReadUint64(&module_key_);
        break;
      case wire::kContentTag: {
        // Not a heartbeat field, but its four-byte length says how far to go.
        const char* content = nullptr;
        uint32_t len = 0;
        // Called only to move past the field. Skip would take the lowest length byte for the whole
        // length: 300 is stored as 2C 01 00 00, so it would land inside the content.
        ok = reader.ReadContent(&content, &len);
        break;
      }
      default:
        reader.Skip();
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace kesp
}  // namespace qelto

#include "sink/raw_socket/protocol/raw_socket_protocol.h"

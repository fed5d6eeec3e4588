#include "protocol/ProtocolVersion.h"

#pragma once
// The protocol client's contact-list operations; the numbers of the roster body's operations.
#include "protocol/RosterBody.h"

namespace tenvik::protocol {

using RosterOperation = RosterBody::Operation;

}  // namespace tenvik::protocol

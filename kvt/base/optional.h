// A value that may be absent: every option of the option record and the engine's lazily created
// members. Copying or moving keeps the source's presence; a moved-from source keeps its flag.
#pragma once

#include <optional>

namespace quaro::kvt {

template <typename T>
using Optional = std::optional<T>;

}  // namespace quaro::kvt

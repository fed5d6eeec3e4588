// The kvt engine's name, for start-up lines.
namespace quaro::kvt {
const char* EngineName() { return "kvt"; }
}  // namespace quaro::kvt

// The transport library's name, for start-up lines.
namespace quaro {
const char* TransportLibraryName() { return "quaro transport"; }
}  // namespace quaro

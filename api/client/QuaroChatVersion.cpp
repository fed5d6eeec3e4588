// The public API's name, for start-up lines.
namespace quaro {
const char* QuaroChatApiName() { return "QuaroChat"; }
}  // namespace quaro

// Placeholder so the library exists before its first records land.
namespace velkor::core_detail {
int library_anchor() { return 0; }
}  // namespace velkor::core_detail

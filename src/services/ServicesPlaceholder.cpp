// Keeps the services library non-empty until its first service exists.
namespace orlinth::services {
int placeholder() { return 0; }
}  // namespace orlinth::services

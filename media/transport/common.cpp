// Shared pieces of the transport elements live beside this file.
namespace media_transport {
int version() { return 1; }
}  // namespace media_transport

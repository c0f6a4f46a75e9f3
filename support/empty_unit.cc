// Placeholder unit for a subsystem library that has no sources yet.
namespace toolchain_empty_unit {}

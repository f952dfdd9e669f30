// Keeps zorvane_core non-empty until the provider interface lands.
namespace zorvane::provider {}

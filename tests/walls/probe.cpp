// A file of one include, named by the build (KCD_PROBE_HEADER): it compiles when the header is
// seen from a target linked as the probe is, and fails when a wall stands between them.
#include KCD_PROBE_HEADER

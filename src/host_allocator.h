// Result buffers from the host's own allocator.
#pragma once

// Makes result buffers come from Polars' allocator, which Polars offers to
// plugins as a capsule (`_allocator` of its binary module): the host frees our
// results, and with its allocator their pages are reused by the next result
// instead of being faulted in afresh. Without the capsule (or if it does not
// answer a probe allocation sanely) buffers stay on the C heap. Requires the
// GIL; leaves no Python error set.
void install_host_allocator();

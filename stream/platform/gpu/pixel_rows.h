#pragma once
// The pixel-store state of one transfer between memory and a texture. The GL
// context is the device's, shared by everything that draws with it (the
// video, the overlay), so a transfer that took the alignment or row length
// another one left would read or write skewed rows: each sets its own first.
// On the device's render thread only.
namespace tw::gpu {

// Before an upload: rows `row_pixels` pixels apart (0: as wide as the upload),
// each starting on any byte.
void set_unpack_rows(int row_pixels);
// Before a read-back into memory: the same for the rows written there.
void set_pack_rows(int row_pixels);

}  // namespace tw::gpu

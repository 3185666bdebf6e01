/*
 * Writes the current context's OpenGL pixel-store state; alignment 1 keeps a 9-byte row at 9
 * bytes, where the default 4 steps 12.
 */
#include "platform/gpu/pixel_rows.h"

#include <GL/gl.h>
#include <GL/glext.h>

namespace tw::gpu {

void set_unpack_rows(int row_pixels) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_pixels);
}

void set_pack_rows(int row_pixels) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_pixels);
}

}  // namespace tw::gpu

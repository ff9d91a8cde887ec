# The typeface of text watermarks (DejaVu Sans, licence beside it in src/exports/fonts/), compiled
# into the program as a byte array so rendering never depends on the fonts a machine has.
set(WATERMARK_FONT_FILE ${CMAKE_SOURCE_DIR}/src/exports/fonts/DejaVuSans.ttf)
set(WATERMARK_FONT_SOURCE ${CMAKE_BINARY_DIR}/generated/watermark_font_data.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WATERMARK_FONT_FILE})
file(READ ${WATERMARK_FONT_FILE} WATERMARK_FONT_HEX HEX)
string(LENGTH "${WATERMARK_FONT_HEX}" WATERMARK_FONT_HEX_LENGTH)
math(EXPR WATERMARK_FONT_SIZE "${WATERMARK_FONT_HEX_LENGTH} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," WATERMARK_FONT_BYTES "${WATERMARK_FONT_HEX}")
file(CONFIGURE OUTPUT ${WATERMARK_FONT_SOURCE} CONTENT
"// Generated from src/exports/fonts/DejaVuSans.ttf by cmake/WatermarkFont.cmake.
#include <cstddef>
namespace kestrova::watermark_font {
extern const unsigned char kData[];
extern const std::size_t kSize;
const unsigned char kData[] = {@WATERMARK_FONT_BYTES@};
const std::size_t kSize = @WATERMARK_FONT_SIZE@;
}  // namespace kestrova::watermark_font
" @ONLY)
add_library(watermark_font STATIC ${WATERMARK_FONT_SOURCE})
target_compile_options(watermark_font PRIVATE -O0)

// The files compiled into the program: the emblem that the connection picture is drawn
// on, and the TrueType font of its label. Read-only for the life of the process; any
// thread may read them.
#pragma once

#include <string_view>

namespace assets {

// assets/logo.png: our own 500 x 500 emblem, 8-bit RGBA with a transparent background
// (drawn by assets/logo/make_logo.cpp).
std::string_view LogoPNG();

// assets/DejaVuSans-Bold.ttf: DejaVu Sans Bold 2.37, from Debian's fonts-dejavu-core
// (licence: assets/DejaVuSans-Bold.LICENSE).
std::string_view LabelFontTTF();

}  // namespace assets

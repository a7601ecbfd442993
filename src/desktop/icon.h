#pragma once
// The application's icon: a 512 x 512 RGBA picture, drawn once at start.
#include <string>

namespace orv::desktop {

// PNG bytes of the icon: a blue disc with a white ring, transparent around it.
std::string MakeAppIcon();

}  // namespace orv::desktop

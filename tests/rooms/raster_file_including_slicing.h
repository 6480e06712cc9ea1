// A file the include check must refuse when it is read as part of the image
// library: the image library may not use the slicing helpers.
#pragma once

#include "raster/image.h"
#include "slicing/paths.h"

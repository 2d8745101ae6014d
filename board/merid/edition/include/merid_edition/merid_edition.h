// The Merid editions' own list of components: the factory of every seam that
// a folder of the edition builds. The program installs it
// (merid_components() = merid_default_components()) before an edition starts.
#pragma once

#include "merid/merid_components.h"

// The unit's own list (what is built so far).
merid_components_t merid_default_components();

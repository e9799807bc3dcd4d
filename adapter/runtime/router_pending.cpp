// Answers for the parts of the adapter that the router reaches but that are built separately.
// Each owner replaces the definition here with the real one (and deletes it from this file).

#include "runtime/router.hpp"

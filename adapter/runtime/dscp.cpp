// The DSCP marks shared by the send layer and the I/O production (runtime/sockets.hpp).

#include "runtime/sockets.hpp"

DscpMarks eips_dscpMarks;

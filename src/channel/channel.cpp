// The channel is a header-only template; this unit keeps the module a library
// like every other one.
#include "channel/channel.h"

// The link against the real daemon on a socket in a temporary folder.
#include "link_testing.h"

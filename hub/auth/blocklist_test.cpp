#include "hub/auth/blocklist.h"

#include "hub/auth/authenticate.h"

#include "hub/auth/directory.h"

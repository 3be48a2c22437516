#include "hub/auth/oidc.h"

// hub/upstream/testing/fake_upstream.h: the scripted loopback upstream,
// which lives in net/testing so that every layer's tests can use it.
#pragma once

#include "net/testing/fake_upstream.h"

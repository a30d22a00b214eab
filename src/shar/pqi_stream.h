// The stream message codec, under the name the client side used before it
// became part of the protocol library.
#pragma once

#include "wire/stream.h"

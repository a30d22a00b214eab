// The plot daemon protocol and its fixed-field text rules, under the name
// the client side used before they became a library of their own.
#pragma once

#include "wire/field_text.h"
#include "wire/protocol.h"

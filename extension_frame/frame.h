// Everything a module body needs.
#pragma once

#include "function.h"
#include "module.h"
#include "object.h"

// Everything a module body needs.
#pragma once

#include "fastpath.h"
#include "function.h"
#include "module.h"
#include "object.h"

// Everything a module of vantorel takes from the shared helper library.
#pragma once

#include "vantorel/args.hpp"
#include "vantorel/arrays.hpp"
#include "vantorel/closing.hpp"
#include "vantorel/errors.hpp"
#include "vantorel/files.hpp"
#include "vantorel/frames.hpp"
#include "vantorel/function.hpp"
#include "vantorel/log.hpp"
#include "vantorel/py.hpp"
#include "vantorel/recursion.hpp"
#include "vantorel/turns.hpp"
#include "vantorel/xml.hpp"

#include "names.h"

#include <gtest/gtest.h>

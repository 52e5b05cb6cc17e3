#include "paths.h"

#include <gtest/gtest.h>

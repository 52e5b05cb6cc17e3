#include "dates.h"

#include <gtest/gtest.h>

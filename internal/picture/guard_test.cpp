#include "internal/picture/guard.hpp"

#include <gtest/gtest.h>

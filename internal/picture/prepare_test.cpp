#include "internal/picture/prepare.hpp"

#include <gtest/gtest.h>

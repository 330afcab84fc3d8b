#include "internal/picture/sniff.hpp"

#include <gtest/gtest.h>

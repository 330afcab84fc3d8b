#include "internal/picture/client.hpp"

#include <gtest/gtest.h>

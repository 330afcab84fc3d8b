#include "internal/picture/imagehdr.hpp"

#include <gtest/gtest.h>

// Precompiled once for every test binary: the shared header of the engine's
// targets and the test framework.
#pragma once

#include "pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The unit that builds the test binaries' shared precompiled header (test_pch.hpp).

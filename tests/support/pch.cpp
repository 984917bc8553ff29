// The translation unit that the GoogleTest/GoogleMock precompiled header is
// built with; every test executable reuses that header.

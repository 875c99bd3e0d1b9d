# The catalog rules of the upgrade controller. Qt-free, so they are built and
# tested without the Qt layers too.
add_library(tarvik_catalog STATIC ${CMAKE_CURRENT_LIST_DIR}/catalog.cpp)
target_include_directories(tarvik_catalog PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarvik_catalog PUBLIC tarvik_services)

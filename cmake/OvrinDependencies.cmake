# All dependencies come from Debian's packages.
find_package(Threads REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc objdetect dnn imgcodecs videoio)
find_package(TBB REQUIRED)
find_package(pugixml REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(nlohmann_json 3 REQUIRED)

# VLFeat ships neither a CMake nor a pkg-config file on Debian.
find_path(VLFEAT_INCLUDE_DIR vl/generic.h)
find_library(VLFEAT_LIBRARY NAMES vl)
if(VLFEAT_INCLUDE_DIR AND VLFEAT_LIBRARY AND NOT TARGET Ovrin::vlfeat)
  add_library(Ovrin::vlfeat UNKNOWN IMPORTED)
  set_target_properties(Ovrin::vlfeat PROPERTIES
    IMPORTED_LOCATION ${VLFEAT_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${VLFEAT_INCLUDE_DIR})
endif()

#ifndef VELMO_HAND_H_
#define VELMO_HAND_H_

#if defined(_WIN32)
#if defined(VH_BUILDING_LIBRARY)
#define VH_API __declspec(dllexport)
#else
#define VH_API __declspec(dllimport)
#endif
#else
#define VH_API __attribute__((visibility("default")))
#endif

#endif /* VELMO_HAND_H_ */

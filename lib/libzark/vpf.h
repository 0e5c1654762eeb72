/* Pid file: a locked file holding the process id; the single-instance lock. */
#ifndef VPF_H
#define VPF_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vpf_fh;

struct vpf_fh *VPF_Open(const char *path, mode_t mode, pid_t *pidptr);
int VPF_Write(struct vpf_fh *pfh);
int VPF_ReadPid(const char *path, pid_t *pidptr);
int VPF_Check(struct vpf_fh *pfh);
int VPF_Release(struct vpf_fh *pfh, int freeit);

#ifdef __cplusplus
}
#endif

#endif

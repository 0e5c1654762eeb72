/* Shell-like splitting of command texts into words, with backslash sequences. */
#ifndef VAV_H
#define VAV_H

#ifdef __cplusplus
extern "C" {
#endif

#define ARGV_COMMENT (1 << 0) /* '#' at the start of a word ends the text */
#define ARGV_COMMA (1 << 1)   /* ',' also separates words */
#define ARGV_NOESC (1 << 2)   /* no backslash processing, no quote grouping */

/* Entry 0 is the error text or NULL, then the words, then NULL. */
char **VAV_Parse(const char *s, int *argc, int flag);
void VAV_Free(char **argv);
int VAV_BackSlash(const char *s, char *res);
char *VAV_BackSlashDecode(const char *s, const char *e);

#ifdef __cplusplus
}
#endif

#endif

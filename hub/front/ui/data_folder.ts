// Turning a folder the user picked into the data folder, and naming the
// drive it stands on. Paths that start with "/" are Unix paths, all others
// Windows paths.

const isUnix = (path: string) => path.startsWith("/");

export function volumeRoot(path: string): string {
  const volume = /^\/Volumes\/[^/]+/.exec(path);
  return volume ? volume[0] : "/";
}

export function dataFolderFor(chosen: string, home: string): string {
  if (isUnix(chosen)) {
    const trimmed = chosen.replace(/\/+$/, "") || "/";
    if (trimmed === "/") return `${home}/Tessivar`;
    if (trimmed === volumeRoot(trimmed)) return `${trimmed}/Tessivar`;
    return trimmed;
  }
  const drive = /^([A-Za-z]:)[\\/]*$/.exec(chosen);
  if (drive) return `${drive[1]}\\Tessivar`;
  return chosen.replace(/[\\/]+$/, "");
}

// Where the moved folders live under a chosen root: its "Data" folder.
export function filesFolderOf(root: string): string {
  const trimmed = isUnix(root) ? root.replace(/\/+$/, "") : root.replace(/[\\/]+$/, "");
  return isUnix(root) ? `${trimmed}/Data` : `${trimmed}\\Data`;
}

export function driveOf(path: string): string | undefined {
  if (path === "") return undefined;
  if (isUnix(path)) return volumeRoot(path);
  return path.slice(0, 2).toUpperCase();
}

export interface Disk {
  name: string;
  mount: string;
}

export function driveOfDisk(disk: Disk): string {
  if (isUnix(disk.mount)) return volumeRoot(disk.mount);
  return disk.name.toUpperCase();
}

export function driveLabel(root: string, inSentence = false): string {
  if (root === "/") return inSentence ? "the startup disk" : "Startup disk";
  const volume = /^\/Volumes\/([^/]+)$/.exec(root);
  return volume ? volume[1] : root;
}

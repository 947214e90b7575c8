// An outside app's logo from the maker's backend in a rounded square, or
// the first letter of its name when there is no backend address or the
// picture does not load.
import { useState } from "react";
import { logoUrl } from "./gateway";

export interface AppLogoProps {
  backendUrl: unknown;
  clientId: unknown;
  logoHash: unknown;
  name: string;
  size: number;
}

export function AppLogo({ backendUrl, clientId, logoHash, name, size }: AppLogoProps) {
  const src = logoUrl(backendUrl, clientId, logoHash);
  const [failed, setFailed] = useState<string | null>(null);
  const box = { width: size, height: size, borderRadius: "30%" };
  if (src && failed !== src) {
    return <img className="app-logo" src={src} alt="" width={size} height={size} style={box} onError={() => setFailed(src)} />;
  }
  return (
    <span className="app-logo letter" style={{ ...box, fontSize: size * 0.42 }} aria-hidden="true">
      {[...name][0]?.toUpperCase() ?? ""}
    </span>
  );
}

// The Memory screen, loaded with its first showing; the family's names come
// from the apps feature, which the memory feature cannot reach itself.
import { familyApps } from "@/features/apps/family";
import { MemoryPage } from "@/features/memory/memory_page";

export default function MemoryScreen() {
  return <MemoryPage apps={familyApps} />;
}

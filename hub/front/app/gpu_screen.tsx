// The GPU settings tab with its intro, loaded with the tab: the page and
// its motion stay out of the first screen's script.
import { familyApps } from "@/features/apps/family";
import { GpuPage } from "@/features/gpu/gpu_page";
import { ScreenIntro } from "@/features/setup/screen_intro";

export default function GpuScreen() {
  return <GpuPage apps={familyApps} intro={<ScreenIntro id="gpu" />} />;
}

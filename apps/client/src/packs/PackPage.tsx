// The route page of one pack: a fresh pack screen for each id in the address.
import { useParams } from "react-router";
import { PackScreen } from "./PackScreen";

export function PackPage() {
  const { id = "" } = useParams();
  return <PackScreen key={id} id={id} />;
}
